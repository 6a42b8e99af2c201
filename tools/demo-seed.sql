-- The demo workstation's data: one candidate in an unfinished exam with answered
-- objective and operation questions. Read into question.mdb (main) with project.mdb
-- attached as "project" and Filedata.dat as "filedata".

-- Types as the scoring runs take them: 1 and 5 exact comparison, 3 exact comparison with
-- partial credit, above 20 operation questions with answer files (the scoring component).
INSERT INTO qtype (type_id, type_name) VALUES
  (1, '单项选择题'), (3, '多项选择题'), (5, '判断题'),
  (21, '文字处理操作题'), (22, '电子表格操作题');

INSERT INTO version_t (test_id, test_time, version, multipleType) VALUES (88, 90, '2026.1', 0);

INSERT INTO exam (exm_no, test_id, exm_type, exm_name, exm_pointType, exm_pointLen, jdg_date)
VALUES ('E2026001', 88, 1, '计算机应用能力考试（演示）', '100', 1, NULL);

INSERT INTO question (qst_no, exm_no, test_id, qst_type, qst_asw, qst_pnt, qst_itemnum, qst_dir, knowledge_no) VALUES
  ('Q001', 'E2026001', 88, 1, 'B', 10, 4, '', 'K01'),
  ('Q002', 'E2026001', 88, 3, 'AC', 10, 4, '', 'K02'),
  ('Q003', 'E2026001', 88, 5, '1', 10, 2, '', 'K03'),
  ('Q004', 'E2026001', 88, 21, '', 35, 0, 'word01', 'K11'),
  ('Q005', 'E2026001', 88, 22, '', 35, 0, 'excel01', 'K12');

INSERT INTO student0 (stu_no, stu_name, exam_starttime, exam_endtime, stu_sex, unit_name, test_type, test_grade,
                      test_id, stu_pnt, pnt_key, judgeReport)
VALUES ('20260001', '王小明', '2026/05/20 09:00:00', NULL, '男', '演示考点', '1', '1', 88, NULL, NULL, NULL);

INSERT INTO student (stu_no, police_no, ptype_no, pgrade_no, birthday, pos_level, stu_unit_no, stu_unit, stu_sex)
VALUES ('20260001', '', '1', '1', '1990/01/01', '', 'U001', '演示考点', '男');

INSERT INTO stu_exm (stu_no, exm_no, exm_type, exm_starttime, exm_endtime, exm_leftminutes, exm_datetime,
                     exm_uploaded, exm_point)
VALUES ('20260001', 'E2026001', 1, '2026/05/20 09:00:00', NULL, 45, NULL, 0, NULL);

-- Answers: objective ones as typed, operation ones wait for the scoring component.
INSERT INTO result (stu_no, exm_no, qst_no, rst_asw, rst_pnt, exm_pnt, rst_judged, rst_upload) VALUES
  ('20260001', 'E2026001', 'Q001', 'B', NULL, 10, 0, 0),
  ('20260001', 'E2026001', 'Q002', 'AB', NULL, 10, 0, 0),
  ('20260001', 'E2026001', 'Q003', '1', NULL, 10, 0, 0),
  ('20260001', 'E2026001', 'Q004', '', NULL, 35, 0, 0),
  ('20260001', 'E2026001', 'Q005', '', NULL, 35, 0, 0);

INSERT INTO project.computerInfo (wsNo, testroomno) VALUES ('12', '301');

-- The starting material of the operation questions (1 = file, 0 = folder).
INSERT INTO filedata.FileConTentS (qst_no, filepath, file_type, FileContent) VALUES
  ('Q004', 'word01', 0, NULL),
  ('Q004', 'word01/通知.txt', 1, CAST('关于举办计算机应用能力考试的通知' AS BLOB)),
  ('Q005', 'excel01', 0, NULL),
  ('Q005', 'excel01/成绩表.csv', 1, CAST('姓名,成绩' || char(10) || '张三,85' || char(10) AS BLOB));
